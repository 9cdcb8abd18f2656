"""Field catalogue of the store: the fundamental field names and the daily/bar fields."""

FUNDAMENTAL_FIELDS = (
    'num_trades', 'pe_ratio', 'pb_ratio', 'market_cap', 'a_share_market_val',
    'a_share_market_val_2', 'ev', 'ev_2', 'ev_to_ebit', 'dividend_yield', 'pe_ratio_1', 'peg_ratio',
    'ps_ratio', 'ebitda', 'invested_capital', 'fcff', 'fcfe', 'depreciation_and_amortization',
    'adjusted_return_on_equity_average', 'annual_return_on_equity', 'annual_return_on_asset',
    'annual_return_on_asset_net_profit', 'debt_to_equity_ratio', 'equity_to_debt_ratio',
    'equity_to_interest_bearing_debt', 'inc_revenue', 'du_asset_turnover_ratio',
    'earnings_per_share', 'fully_diluted_earnings_per_share', 'diluted_earnings_per_share',
    'adjusted_earnings_per_share', 'adjusted_fully_diluted_earnings_per_share',
    'adjusted_diluted_earnings_per_share', 'book_value_per_share', 'operating_cash_flow_per_share',
    'operating_total_revenue_per_share', 'operating_revenue_per_share', 'capital_reserve_per_share',
    'earned_reserve_per_share', 'undistributed_profit_per_share', 'retained_earnings_per_share',
    'cash_flow_from_operations_per_share', 'ebit_per_share', 'free_cash_flow_company_per_share',
    'free_cash_flow_equity_per_share', 'dividend_per_share', 'return_on_equity',
    'return_on_equity_weighted_average', 'return_on_equity_diluted',
    'adjusted_return_on_equity_weighted_average', 'adjusted_return_on_equity_diluted',
    'return_on_asset', 'return_on_asset_net_profit', 'return_on_invested_capital',
    'net_profit_margin', 'gross_profit_margin', 'cost_to_sales', 'net_profit_to_revenue',
    'profit_from_operation_to_revenue', 'ebit_to_revenue', 'expense_to_revenue',
    'operating_profit_to_profit_before_tax', 'invesment_profit_to_profit_before_tax',
    'non_operating_profit_to_profit_before_tax', 'income_tax_to_profit_before_tax',
    'adjusted_profit_to_total_profit', 'debt_to_asset_ratio', 'equity_multiplier',
    'current_asset_to_total_asset', 'non_current_asset_to_total_asset',
    'interest_bearing_debt_to_capital', 'current_debt_to_total_debt',
    'non_current_debt_to_total_debt', 'current_ratio', 'quick_ratio', 'super_quick_ratio',
    'ebit_to_debt', 'ocf_to_debt', 'ocf_to_interest_bearing_debt', 'ocf_to_current_ratio',
    'ocf_to_net_debt', 'time_interest_earned_ratio', 'account_payable_turnover_rate',
    'account_payable_turnover_days', 'account_receivable_turnover_days', 'inventory_turnover',
    'account_receivable_turnover_rate', 'current_asset_turnover', 'fixed_asset_turnover',
    'total_asset_turnover', 'inc_earnings_per_share', 'inc_diluted_earnings_per_share',
    'inc_operating_revenue', 'inc_gross_profit', 'inc_profit_before_tax', 'inc_net_profit',
    'inc_adjusted_net_profit', 'inc_cash_from_operations', 'inc_return_on_equity',
    'inc_book_per_share', 'inc_total_asset', 'du_return_on_equity', 'du_equity_multiplier',
    'du_profit_margin', 'du_return_on_sales', 'non_recurring_profit_and_loss',
    'adjusted_net_profit', 'ebit', 'working_capital', 'net_working_capital', 'retained_earnings',
    'interest_bearing_debt', 'net_debt', 'non_interest_bearing_current_debt',
    'non_interest_bearing_non_current_debt', 'non_operating_net_profit', 'other_operating_income',
    'inventory_shrinkage', 'operating_expense', 'investment_income', 'subsidy_income',
    'pnl_adjustment', 'profit_from_ma', 'retained_profit_at_beginning',
    'profit_available_for_distribution', 'statutory_welfare_reserve',
    'staff_incentive_welfare_reserve', 'profit_available_for_owner_distribution',
    'preferred_stock_dividends', 'ordinary_stock_dividends', 'revenue', 'operating_revenue',
    'sales_discount', 'total_expense', 'cost_of_goods_sold', 'sales_tax', 'gross_profit',
    'selling_expense', 'ga_expense', 'financing_expense', 'exchange_gains_or_losses',
    'asset_depreciation', 'profit_from_operation', 'non_operating_revenue', 'non_operating_expense',
    'disposal_loss_on_asset', 'profit_before_tax', 'income_tax', 'unrealised_investment_losses',
    'income_tax_refund', 'net_profit', 'net_profit_parent_company', 'enterprise_expansion_reserve',
    'other_surplus_reserve', 'basic_earnings_per_share', 'other_income', 'total_income',
    'total_income_parent_company', 'total_income_minority', 'cash',
    'financial_asset_held_for_trading', 'cash_equivalent', 'bill_receivable', 'devidend_receivable',
    'interest_receivable', 'bad_debt_reserve', 'prepayment', 'subsidy_receivable', 'prepaid_tax',
    'inventory', 'deferred_expense', 'contract_work', 'long_term_debt_due_one_year',
    'non_current_debt_due_one_year', 'other_current_assets', 'current_assets',
    'financial_asset_available_for_sale', 'financial_asset_hold_to_maturity',
    'real_estate_investment', 'long_term_equity_investment', 'long_term_receivables',
    'net_long_term_equity_investment', 'engineer_material', 'construction_in_progress',
    'fixed_asset_to_be_disposed', 'capitalized_biological_assets', 'oil_and_gas_assets',
    'intangible_assets', 'impairment_intangible_assets', 'goodwill', 'long_term_deferred_expenses',
    'deferred_income_tax_assets', 'other_non_current_assets', 'non_current_assets', 'total_assets',
    'short_term_loans', 'financial_liabilities', 'notes_payable', 'accts_payable',
    'advance_from_customers', 'proxy_sale_revenue', 'payroll_payable', 'dividend_payable',
    'tax_payable', 'interest_payable', 'other_fees_payable', 'other_payable', 'short_term_debt',
    'accrued_expense', 'estimated_liabilities', 'deferred_income', 'other_current_liabilities',
    'current_liabilities', 'long_term_loans', 'bond_payable', 'long_term_payable',
    'grants_received', 'deferred_income_tax_liabilities', 'other_non_current_liabilities',
    'non_current_liabilities', 'total_liabilities', 'paid_in_capital', 'investment_refund',
    'capital_reserve', 'surplus_reserve', 'unrealised_investment_loss', 'undistributed_profit',
    'equity_parent_company', 'total_equity', 'minority_interest', 'total_equity_and_liabilities',
    'provision', 'deferred_revenue', 'current_investment', 'current_investment_reserve',
    'net_current_investment', 'accts_receivable', 'other_accts_receivable', 'net_accts_receivable',
    'other_receivables', 'inventory_depreciation_reserve', 'net_inventory',
    'long_term_debt_investment', 'other_long_term_investment', 'long_term_investment',
    'provision_long_term_investment', 'net_long_term_debt_investment', 'net_long_term_investment',
    'cost_fixed_assets', 'accumulated_depreciation', 'net_val_fixed_assets', 'depreciation_reserve',
    'net_fixed_assets', 'total_fixed_assets', 'deferred_charges', 'other_long_term_assets',
    'total_intangible_and_other_assets', 'walfare_payable', 'internal_accts_payable',
    'long_term_liabilities_due_one_year', 'housing_revolving_funds', 'other_long_term_liabilities',
    'long_term_liabilities', 'statutory_reserve', 'rental_cash', 'refunds_of_vat',
    'refunds_of_other_taxes', 'cash_paid_for_rental', 'cash_received_from_disposal_of_investment',
    'cash_received_from_dividend', 'cash_received_from_interest', 'cash_paid_for_asset',
    'cash_received_from_equity_investors', 'cash_received_from_debt_investors',
    'cash_received_from_sales_of_goods', 'refunds_of_taxes', 'cash_from_other_operating_activities',
    'cash_from_operating_activities', 'cash_paid_for_goods_and_services', 'cash_paid_for_employee',
    'cash_paid_for_taxes', 'cash_paid_for_other_operation_activities',
    'cash_paid_for_operation_activities', 'cash_flow_from_operating_activities',
    'cash_received_from_disposal_of_asset', 'cash_received_from_other_investment_activities',
    'cash_received_from_investment_activities', 'cash_paid_to_acquire_investment',
    'cash_paid_for_other_investment_activities', 'cash_paid_for_investment_activities',
    'cash_flow_from_investing_activities', 'cash_received_from_investors',
    'cash_received_from_financial_institution_borrows',
    'cash_received_from_other_financing_activities', 'cash_received_from_financing_activities',
    'cash_paid_for_debt', 'cash_paid_for_dividend_and_interest',
    'cash_paid_for_other_financing_activities', 'cash_paid_to_financing_activities',
    'cash_flow_from_financing_activities', 'capital',
)

# Daily bar columns, in the order a full get_price answer lists them.
BAR_FIELDS = ("open", "close", "high", "low", "limit_up", "limit_down",
              "total_turnover", "volume", "num_trades")
PRICE_FIELDS = frozenset({"open", "close", "high", "low", "limit_up", "limit_down"})

# Fields served from the daily valuation table (computed from the day's close and the
# latest published report); every other fundamental is point-in-time by announcement date.
VALUATION_FIELDS = ("market_cap", "a_share_market_val", "a_share_market_val_2", "ev", "ev_2",
                    "ev_to_ebit", "dividend_yield", "pe_ratio", "pe_ratio_1", "peg_ratio",
                    "ps_ratio", "pb_ratio")

STYLE_FACTORS = ("size", "beta", "momentum", "residual_volatility", "non_linear_size",
                 "book_to_price", "liquidity", "earnings_yield", "growth", "leverage")

PRIVATE_FIELDS = ("private.sentiment", "private.analyst_revision")

# Level-1 industry names by classification. The synthetic market gives every stock one
# latent sector (an index into CITICS_2019); the other schemes map that sector onto their names.
CITICS_2019 = ("石油石化", "煤炭", "有色金属", "电力及公用事业", "钢铁", "基础化工", "建筑", "建材",
               "轻工制造", "机械", "电力设备及新能源", "国防军工", "汽车", "商贸零售", "消费者服务",
               "家电", "纺织服装", "医药", "食品饮料", "农林牧渔", "银行", "非银行金融", "房地产",
               "交通运输", "电子", "通信", "计算机", "传媒", "综合", "综合金融")
# The pre-2019 scheme differs in a few names only.
CITICS = tuple({"电力设备及新能源": "电力设备", "消费者服务": "餐饮旅游", "综合金融": "非银行金融",
                "商贸零售": "商贸零售"}.get(n, n) for n in CITICS_2019)
SWS_2014 = ("采掘", "采掘", "有色金属", "公用事业", "钢铁", "化工", "建筑装饰", "建筑材料", "轻工制造",
            "机械设备", "电气设备", "国防军工", "汽车", "商业贸易", "休闲服务", "家用电器", "纺织服装",
            "医药生物", "食品饮料", "农林牧渔", "银行", "非银金融", "房地产", "交通运输", "电子", "通信",
            "计算机", "传媒", "综合", "非银金融")
SWS_2021 = ("石油石化", "煤炭", "有色金属", "公用事业", "钢铁", "基础化工", "建筑装饰", "建筑材料",
            "轻工制造", "机械设备", "电力设备", "国防军工", "汽车", "商贸零售", "社会服务", "家用电器",
            "纺织服饰", "医药生物", "食品饮料", "农林牧渔", "银行", "非银金融", "房地产", "交通运输", "电子",
            "通信", "计算机", "传媒", "综合", "非银金融")
JY = ("能源", "能源", "原材料", "公用事业", "原材料", "原材料", "建筑", "建筑", "轻工制造", "机械设备",
      "电气设备", "国防军工", "汽车", "商业零售", "休闲服务", "家用电器", "纺织服装", "医药生物",
      "食品饮料", "农林牧渔", "银行", "非银金融", "房地产", "交通运输", "电子", "通信", "计算机", "传媒",
      "综合", "非银金融")
# Relative frequency of each sector among listed stocks (roughly the market's mix).
SECTOR_WEIGHTS = (2, 1.2, 3, 3, 1.2, 8, 3.5, 1.8, 3, 9, 6, 2.2, 4.5, 2.2, 1.2, 2, 2, 9, 2.5, 2.2,
                  0.9, 1.8, 2.2, 2.8, 9, 3, 6, 3, 0.5, 0.4)

INDUSTRY_SOURCES = ("citics_2019", "citics", "sws", "jy")
SOURCE_ALIASES = {"gildata": "jy"}

# Index catalogue: id -> (symbol, listed date, base level, share of the stock universe).
INDEXES = {
    "000300.XSHG": ("沪深300", "2005-04-08", 3500.0, 0.075),
    "000905.XSHG": ("中证500", "2007-01-15", 6000.0, 0.125),
    "000852.XSHG": ("中证1000", "2014-10-17", 6500.0, 0.25),
    "000016.XSHG": ("上证50", "2004-01-02", 2600.0, 0.0125),
}
